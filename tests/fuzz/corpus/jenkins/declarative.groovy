@Library('ci-helpers') _

pipeline {
    agent { label 'linux' }
    tools {
        jdk 'temurin-17'
    }
    environment {
        APP_NAME = 'inventory'
        REGISTRY = "registry.example.test"
        TOKEN = credentials('registry-token')
    }
    stages {
        stage('Build') {
            steps {
                sh 'make build'
                sh '''
                    ./gradlew assemble
                '''
            }
        }
        stage('Checks') {
            parallel {
                stage('Unit Tests') {
                    steps {
                        sh "make test V=1"
                    }
                }
                stage('Lint') {
                    steps {
                        sh 'make lint'
                    }
                }
            }
        }
        stage('Deploy') {
            when { branch 'main' }
            environment {
                APP_NAME = 'inventory-prod'
            }
            steps {
                input message: 'Ship it?'
                sh './deploy.sh'
            }
        }
    }
    post {
        always {
            sh 'make clean'
        }
    }
}
